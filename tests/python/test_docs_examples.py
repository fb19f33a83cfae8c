"""Every example of the guide, the README and examples/ runs on a fresh
database in a temporary directory and prints what its page shows."""
import os
import shutil

import pytest

from doc_examples import ROOT, all_examples, missing_needs, run

EXAMPLES = all_examples()


def test_every_page_has_examples_and_is_linked_from_the_readme():
    pages = sorted(p for p in os.listdir(os.path.join(ROOT, "docs")) if p.endswith(".md"))
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    assert pages
    for page in pages:
        assert f"docs/{page}" in readme, page
    with_examples = {e.name.split(":")[0] for e in EXAMPLES}
    assert set(pages) - {"limits.md", "performance.md"} <= with_examples


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.name for e in EXAMPLES])
def test_example(example):
    if missing := missing_needs(example):
        pytest.skip(f"needs {', '.join(missing)}")
    if example.language == "js" and (shutil.which("node") is None or
                                     not os.path.isdir(os.path.join(ROOT, "node_modules", "apache-arrow"))):
        pytest.skip("needs node and the apache-arrow reader (scripts/install-deps)")
    code, out, err = run(example)
    assert code == 0, f"{example.name} exited {code}\n{err}"
    if example.output is not None:
        assert out == example.output
