// Reader-only throughput: reads a Turtle file into triples (the views the
// import reads), median of `runs`, and prints "reader <MB/s> MB/s <triples> triples".
//
// usage: turtle_read_bench FILE [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../phase_timer.h"
#include "rdf_owl/importer/turtle_reader.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [runs]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<double> seconds;
  size_t triples = 0;
  for (int i = 0; i < runs; ++i) {
    zudizid::bench::Timer timer;
    auto result = zudizid::rdf_owl::importer::read_turtle_views(text);
    timer.stop();
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().display().c_str());
      return 1;
    }
    triples = result->triples.size();
    seconds.push_back(timer.wall);
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("reader %.1f MB/s %zu triples\n", static_cast<double>(text.size()) / 1e6 / median, triples);
  return 0;
}
