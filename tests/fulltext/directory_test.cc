// Directories, watch callbacks and lock files. Labelled "stress": these tests
// start threads and processes and also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/json.h"
#include "fulltext/directory/managed_directory.h"
#include "fulltext/directory/mmap_directory.h"
#include "fulltext/directory/ram_directory.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

namespace fendral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zudizid::testing::bytes_of;
using zudizid::testing::TempDir;

// Copies the file's visible bytes into a string for comparison. It uses EXPECT because gtest's
// ASSERT macros need a function that returns void.
std::string read_all(const Directory& dir, const std::string& path) {
  auto slice = dir.open_read(path);
  EXPECT_TRUE(slice.has_value());
  auto bytes = slice->read_all().value();
  return std::string(bytes.as_bytes().begin(), bytes.as_bytes().end());
}

// ---- watch callbacks --------------------------------------------------------

TEST(WatchCallbackList, BroadcastRunsLiveCallbacksInOrder) {
  WatchCallbackList list;
  EXPECT_TRUE(list.broadcast().wait().has_value());  // nothing registered: completes at once

  // Guards the call log, since callbacks need not run on the test's thread. The test reads the log
  // without the lock only after wait() has returned.
  std::mutex mu;
  std::vector<char> calls;
  auto record = [&](char c) {
    // c is captured by value because the parameter is gone by the time the callback runs; the
    // mutex and the log are reached by reference and outlive the handles.
    return [&, c] {
      std::lock_guard lock(mu);
      calls.push_back(c);
    };
  };
  // Held through a pointer so that this one subscription can end early. A callback stays live only
  // as long as its handle, so the results of subscribe must be kept.
  auto a = std::make_unique<WatchHandle>(list.subscribe(record('A')));
  WatchHandle b = list.subscribe(record('B'));
  WatchHandle c = list.subscribe(record('C'));
  ASSERT_TRUE(list.broadcast().wait().has_value());
  EXPECT_EQ(calls, (std::vector<char>{'A', 'B', 'C'}));

  a.reset();  // A is dead: the next broadcast skips it and moves C into its place
  calls.clear();
  ASSERT_TRUE(list.broadcast().wait().has_value());
  EXPECT_EQ(calls, (std::vector<char>{'C', 'B'}));
  // The broadcast also removed the dead entry, leaving B and C.
  EXPECT_EQ(list.entries_for_test(), 2u);
}

TEST(WatchCallbackList, ThrowingCallbackFailsTheBroadcast) {
  WatchCallbackList list;
  std::atomic<bool> c_called{false};
  WatchHandle a = list.subscribe([] {});
  WatchHandle b = list.subscribe([] { throw std::runtime_error("boom"); });
  WatchHandle c = list.subscribe([&] { c_called = true; });
  auto r = list.broadcast().wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "System error.'One of the callback panicked.'");
  // Callbacks run one after another in list order, so the throw from the second keeps the third
  // from running.
  EXPECT_FALSE(c_called);
  // A failed broadcast drops no subscription, not even that of the callback that threw.
  EXPECT_EQ(list.entries_for_test(), 3u);
  // A future can also be built with its error already known; wait() then hands back that error
  // with no broadcast behind it.
  auto known = FutureResult<int>::from_error(FendralError::invalid_argument("x"));
  EXPECT_EQ(known.wait().error().kind(), FendralError::Kind::InvalidArgument);
}

// ---- RAM directory ----------------------------------------------------------

TEST(RamDirectory, WritesBecomeVisibleAtFlush) {
  RamDirectory dir;
  auto w = dir.open_write("a.bin");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(read_all(dir, "a.bin"), "");  // exists, empty, before any flush
  ASSERT_TRUE((*w)->write_all(bytes_of("0123456789")).has_value());
  ASSERT_TRUE((*w)->flush().has_value());
  // Taken after the flush of ten bytes. The five bytes written later must not appear in this
  // slice, which is checked below by its length.
  FileSlice first = dir.open_read("a.bin").value();
  ASSERT_TRUE((*w)->write_all(bytes_of("abcde")).has_value());
  // Ending the writer publishes the last five bytes too, with no separate flush call.
  ASSERT_TRUE((*w)->terminate_ref().has_value());
  EXPECT_EQ(read_all(dir, "a.bin"), "0123456789abcde");
  EXPECT_EQ(first.len(), 10u);  // an earlier slice keeps its content

  // A second open of an existing name is refused and must not truncate the file.
  auto again = dir.open_write("a.bin");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, OpenWriteError::Kind::FileAlreadyExists);
  EXPECT_EQ(read_all(dir, "a.bin"), "0123456789abcde");

  EXPECT_FALSE(dir.exists("missing").value());
  EXPECT_EQ(dir.delete_file("missing").error().kind, DeleteError::Kind::FileDoesNotExist);
  EXPECT_EQ(dir.open_read("missing").error().kind, OpenReadError::Kind::FileDoesNotExist);
  EXPECT_TRUE(dir.sync_directory().has_value());
  EXPECT_TRUE(dir.box_clone()->exists("a.bin").value());  // clones share the files
}

TEST(RamDirectory, DroppedUnflushedWriterWarns) {
  zudizid::log::ScopedCapture capture(zudizid::log::Level::Warn);
  RamDirectory dir;
  {
    // The inner scope destroys the writer while its bytes are still unflushed; the warning is
    // logged then, before the records are read below.
    auto w = dir.open_write("lost.bin").value();
    ASSERT_TRUE(w->write_all(bytes_of("xyz")).has_value());
  }
  // The file exists since open_write, but the three buffered bytes never reached it.
  EXPECT_EQ(read_all(dir, "lost.bin"), "");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "fendral::directory::ram_directory");
  // rfind with position 0 tests for a prefix, so wording after this sentence is left open.
  EXPECT_EQ(records[0].message.rfind("You forgot to flush \"lost.bin\" before its writer got Drop.", 0), 0u);
}

TEST(RamDirectory, MetaJsonWriteRunsCallbacks) {
  RamDirectory dir;
  std::atomic<int> calls{0};
  // The handle must stay in scope for the whole test, or the callback would be dropped before the
  // writes.
  WatchHandle h = dir.watch([&] { ++calls; }).value();
  ASSERT_TRUE(dir.atomic_write("other.json", bytes_of("{}")).has_value());
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{}")).has_value());
  // Polls for up to 200 * 5 ms = 1 s for the first call, then waits 20 ms more so that an extra
  // call, such as one caused by other.json, would be counted as well.
  for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dir.atomic_read("meta.json").value(), (std::vector<uint8_t>{'{', '}'}));
}

TEST(RamDirectory, LockFileIsTheLock) {
  RamDirectory dir;
  {
    auto lock = dir.acquire_lock(meta_lock());
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(dir.exists(".fendral-meta.lock").value());
    auto busy = dir.acquire_lock(index_writer_lock());
    EXPECT_TRUE(busy.has_value());  // a different lock file
    // The file name decides what is locked: a separately built Lock with the same path is refused
    // while the first is held.
    auto second = dir.acquire_lock(Lock{".fendral-meta.lock", false});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::LockBusy);
  }
  // Releasing the lock deletes its file. The memory-mapped directory differs: there the file stays
  // behind and blocks nobody.
  EXPECT_FALSE(dir.exists(".fendral-meta.lock").value());
}

// ---- memory-mapped directory ------------------------------------------------

TEST(MmapDirectory, OpenChecksThePath) {
  TempDir tmp;
  auto missing = MmapDirectory::open(tmp.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, OpenDirectoryError::Kind::DoesNotExist);
  std::ofstream(tmp.path() / "file") << "x";
  auto file = MmapDirectory::open(tmp.path() / "file");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, OpenDirectoryError::Kind::NotADirectory);
  auto dir = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(dir.has_value());
  // The directory keeps the resolved path, so the expected text must go through canonical too in
  // case the temporary path contains a symbolic link.
  EXPECT_EQ(dir->debug(), "MmapDirectory(\"" + fs::canonical(tmp.path()).string() + "\")");
}

TEST(MmapDirectory, ReadsShareOneMapAndWritesAreExclusive) {
  TempDir tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  auto w = dir.open_write("seg.idx").value();
  ASSERT_TRUE(w->write_all(bytes_of("hello world")).has_value());
  ASSERT_TRUE(w->terminate_ref().has_value());
  w.reset();

  auto h1 = dir.get_file_handle("seg.idx").value();
  auto h2 = dir.get_file_handle("seg.idx").value();
  // Equal data pointers show that the second handle reuses the map that h1 keeps alive.
  EXPECT_EQ(h1->read(0, 5).value().data(), h2->read(0, 5).value().data());  // same map
  FileSlice all = dir.open_read("seg.idx").value();
  EXPECT_EQ(all.len(), 11u);

  auto dup = dir.open_write("seg.idx");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, OpenWriteError::Kind::FileAlreadyExists);
  EXPECT_EQ(read_all(dir, "seg.idx"), "hello world");

  // mmap rejects a length of zero, so an empty file is a case of its own and must still give a
  // handle of length 0.
  std::ofstream(tmp.path() / "empty");
  EXPECT_EQ(dir.get_file_handle("empty").value()->len(), 0u);

  auto missing = dir.get_file_handle("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, OpenReadError::Kind::FileDoesNotExist);
  EXPECT_EQ(missing.error().filepath, dir.root_path() + "/nope");  // full path
  auto atomic_missing = dir.atomic_read("nope");
  EXPECT_EQ(atomic_missing.error().filepath, "nope");  // relative path
  EXPECT_FALSE(dir.exists("nope").value());
  EXPECT_EQ(dir.delete_file("nope").error().kind, DeleteError::Kind::FileDoesNotExist);

  ASSERT_TRUE(dir.delete_file("seg.idx").has_value());
  // Deleting the file only removes its name; the map held by h1 keeps the content readable.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h1->read(0, 5).value().data()), 5), "hello");
}

TEST(MmapDirectory, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("old")).has_value());
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("new content")).has_value());
  auto content = dir.atomic_read("meta.json").value();
  EXPECT_EQ(std::string(content.begin(), content.end()), "new content");
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    // npos here means that the name does not start with ".tmp".
    EXPECT_EQ(entry.path().filename().string().rfind(".tmp", 0), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(dir.sync_directory().has_value());
}

TEST(MmapDirectory, DeferredSyncsAreNotedKeptUntilDoneAndSkipDeletedFiles) {
  TempDir tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  // An ASSERT in this lambda leaves only the lambda, not the test. The writer is destroyed on
  // return, so no file is still open when it is replaced or deleted below.
  auto write = [&](const std::string& name) {
    auto w = dir.open_write(name).value();
    ASSERT_TRUE(w->write_all(bytes_of("bytes")).has_value());
    ASSERT_TRUE(w->terminate_ref().has_value());
  };
  // A file that cannot be opened for its sync: a symbolic link to itself.
  auto unsyncable = [&](const std::string& name) {
    fs::remove(tmp.path() / name);
    // The target is a relative name, resolved in the link's own directory, so the link points at
    // itself and opening it fails.
    fs::create_symlink(name, tmp.path() / name);
  };
  write("synced_now");  // syncs not deferred: nothing is noted
  // This link stays in place to the end. Had the file been noted for a later sync, the successful
  // sync_deferred calls below would fail on it.
  unsyncable("synced_now");
  dir.set_deferred_syncs(true);
  write("later");
  write("gone");
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("meta")).has_value());
  EXPECT_TRUE(dir.sync_directory().has_value());
  ASSERT_TRUE(dir.delete_file("gone").has_value());  // a deleted file needs no sync
  unsyncable("later");
  // Switching deferral off does not forget the syncs already noted: "later" is still pending and
  // now cannot be opened.
  dir.set_deferred_syncs(false);
  // A failed sync keeps what it did not do for the next call.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(dir.sync_deferred().has_value()) << i;
  // Once the broken link is gone the pending sync has no file left to open, which counts as done.
  // The second call finds nothing left over.
  fs::remove(tmp.path() / "later");
  EXPECT_TRUE(dir.sync_deferred().has_value());
  EXPECT_TRUE(dir.sync_deferred().has_value());
  auto meta = dir.atomic_read("meta.json").value();
  EXPECT_EQ(std::string(meta.begin(), meta.end()), "meta");
}

TEST(MmapDirectory, WatcherReportsContentChangesButNotLineEndings) {
  // The checksum is taken over the content of the lines, so "\r\n" equals "\n" and a missing final
  // line break makes no difference. Input without lines gives 0.
  EXPECT_EQ(meta_file_lines_crc(bytes_of("a\nb\n")), meta_file_lines_crc(bytes_of("a\r\nb")));
  EXPECT_NE(meta_file_lines_crc(bytes_of("a\nb\n")), meta_file_lines_crc(bytes_of("a\nc\n")));
  EXPECT_EQ(meta_file_lines_crc(bytes_of("")), 0u);

  TempDir tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 1\n}\n")).has_value());
  std::atomic<int> calls{0};
  WatchHandle h = dir.watch([&] { ++calls; }).value();
  auto wait_for = [&](int n) {
    // Gives up after 1.5 s and returns the count reached, so a missed callback fails the
    // comparison instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 1500ms;
    while (calls.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return calls.load();
  };
  EXPECT_EQ(wait_for(1), 1);  // the first poll always broadcasts
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\r\n  \"opstamp\": 1\r\n}")).has_value());
  // Must last longer than one poll, or the unchanged count would prove nothing; the last check of
  // this test expects a change to be noticed within 1000 ms.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(calls.load(), 1);  // only the line endings changed
  // Taken before the write, so the limit below covers the write, the poll and the callback.
  auto changed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(dir.atomic_write("meta.json", bytes_of("{\n  \"opstamp\": 2\n}\n")).has_value());
  EXPECT_EQ(wait_for(2), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 1000ms);
}

TEST(MmapDirectory, WriterLockIsExclusiveInProcessAndAcrossProcesses) {
  TempDir tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  {
    auto first = dir.acquire_lock(index_writer_lock());
    ASSERT_TRUE(first.has_value());
    // A separate directory object on the same path: the lock must hold between objects that share
    // no state the test passed along.
    MmapDirectory other = MmapDirectory::open(tmp.path()).value();
    auto second = other.acquire_lock(index_writer_lock());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::LockBusy);
    EXPECT_EQ(FendralError::lock_failure(second.error(), std::nullopt).display(),
              "Failed to acquire Lockfile: LockBusy. None");

    // Another process running this same binary tries to take the lock.
    std::string filter = "--gtest_filter=MmapDirectory.DISABLED_ChildTriesWriterLock";
    // The filter must match the name of the child test below, since gtest also exits with 0 when
    // no test is selected. Both arrays have to end with a null pointer.
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    std::string env_dir = "FENDRAL_LOCK_DIR=" + tmp.path().string();
    // This replaces the whole environment: the child sees the directory variable and nothing else
    // from the parent.
    char* envp[] = {env_dir.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp), 0);
    int status = 0;
    // The wait has to stay inside this block, while first still holds the lock. The child passes,
    // and exits with 0, only if it gets LockBusy.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child did not see the lock busy";
  }
  EXPECT_TRUE(fs::exists(tmp.path() / ".fendral-writer.lock"));
  EXPECT_TRUE(dir.acquire_lock(index_writer_lock()).has_value());  // a leftover file blocks nobody
}

// Run only as the child of the test above: succeeds when the lock is busy.
TEST(MmapDirectory, DISABLED_ChildTriesWriterLock) {
  // Without the variable the test fails at once, as it would when someone runs the disabled tests
  // by hand.
  const char* path = std::getenv("FENDRAL_LOCK_DIR");
  ASSERT_NE(path, nullptr);
  auto dir = MmapDirectory::open(path);
  ASSERT_TRUE(dir.has_value());
  auto r = dir->acquire_lock(index_writer_lock());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, LockError::Kind::LockBusy);
}

TEST(MmapDirectory, BlockingMetaLockWaitsForTheHolder) {
  TempDir tmp;
  MmapDirectory dir = MmapDirectory::open(tmp.path()).value();
  // Held through a pointer so that the lock can be released in the middle of the test, while the
  // waiter is blocked.
  auto held = std::make_unique<DirectoryLock>(dir.acquire_lock(meta_lock()).value());
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = dir.acquire_lock(meta_lock());
    acquired = lock.has_value();
  });
  std::this_thread::sleep_for(200ms);
  // False alone could also mean that the attempt failed at once; together with the check after
  // join it shows that the waiter blocked and then got the lock.
  EXPECT_FALSE(acquired.load());
  // The release must come before join, because the waiter cannot finish while the lock is held.
  held.reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// A segment's files are registered with one write of the list; opening them
// afterwards leaves the list alone.
TEST(ManagedDirectory, BatchRegistrationWritesTheListOnce) {
  TempDir tmp;
  // raw reaches the same files without going through the managed list, so the test can inspect and
  // overwrite the saved list.
  MmapDirectory raw = MmapDirectory::open(tmp.path()).value();
  auto managed = ManagedDirectory::wrap(raw.box_clone()).value();
  const std::string paths[] = {"a.idx", "b.pos", ".hidden"};
  ASSERT_TRUE(managed.register_managed_paths(paths).has_value());
  // The name that starts with a dot was accepted but is not tracked.
  EXPECT_EQ(managed.managed_paths(), (std::set<std::string>{"a.idx", "b.pos"}));
  // Plants an empty list as a marker. Any later save would overwrite it, so finding "[]" again
  // shows that opening the registered a.idx wrote nothing.
  ASSERT_TRUE(raw.atomic_write(".managed.json", bytes_of("[]")).has_value());
  auto w = managed.open_write("a.idx");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->terminate_ref().has_value());
  EXPECT_EQ(read_all(raw, ".managed.json"), "[]");
  ASSERT_TRUE(managed.open_write("c.term").has_value());  // a new path is saved with the rest
  EXPECT_EQ(managed.managed_paths().size(), 3u);
  // Saving c.term writes out the list kept in memory, which replaces the marker.
  EXPECT_NE(read_all(raw, ".managed.json"), "[]");
}

TEST(ManagedDirectory, ConcurrentWritersAllEndUpInTheList) {
  TempDir tmp;
  MmapDirectory raw = MmapDirectory::open(tmp.path()).value();
  auto managed = ManagedDirectory::wrap(raw.box_clone()).value();
  constexpr int kThreads = 8, kFiles = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread works through its own clone, yet all clones must feed one shared list.
      std::unique_ptr<Directory> dir = managed.box_clone();
      for (int i = 0; i < kFiles; ++i) {
        // Thread and file number make the name unique, as in "t3_7.idx", so no open_write can fail
        // because the file already exists.
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i) + ".idx";
        auto w = dir->open_write(name);
        // Errors are counted rather than asserted, because an ASSERT would only leave this
        // thread's function; the main thread checks the count after the joins.
        if (!w || !(*w)->write_all(bytes_of(name)).has_value() || !(*w)->terminate_ref().has_value()) {
          ++failures;
          continue;
        }
        auto body = dir->open_read(name);
        if (!body || body->len() != name.size()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Reads the list from disk, not from memory. If two saves raced and an older list won, fewer
  // than 8 * 20 = 160 entries would be found.
  auto saved = raw.atomic_read(".managed.json").value();
  auto list = zudizid::common::json::parse(std::string_view(reinterpret_cast<const char*>(saved.data()), saved.size()));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->as_array().size(), static_cast<size_t>(kThreads * kFiles));
}

}  // namespace
}  // namespace fendral
