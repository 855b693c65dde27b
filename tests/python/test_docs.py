"""The hierarchy's documents and its sources name the same things."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = sorted((ROOT / "src").glob("*.h")) + sorted((ROOT / "src").glob("*.cpp"))
DOCS = ["docs/hierarchy-bounds.md", "docs/architecture.md"]
DERIVATION = ROOT / "docs" / "hierarchy-bounds.md"

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
QUALIFIED = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)::([A-Za-z_][A-Za-z0-9_]*)")
NUMBER = re.compile(r"^[0-9][0-9.e+-]*$")
# "step 9", "steps 9, 10 and 12", "steps 6 to 9": a step or a list of them.
STEP_CITATION = re.compile(r"\b[Ss]teps? (\d+(?:(?:,| and| to) \d+)*)")


def source_text():
    return {path: path.read_text() for path in SOURCES}


def code_spans(text):
    # A span may not cross a table cell.
    return re.findall(r"`([^`|\n]+)`", text)


def defines(text, name):
    return re.search(r"\b(class|struct|enum class|using) " + re.escape(name) + r"\b", text)


def has_word(text, word):
    return re.search(r"\b" + re.escape(word) + r"\b", text) is not None


def missing_names(span, sources):
    """The names in span that no source holds where the span puts them."""
    everything = "\n".join(sources.values())
    if span.startswith(("src/", "docs/", "tests/", "bench/")):
        return [] if (ROOT / span).exists() else [span]
    if span.startswith("-f"):
        return [] if span in (ROOT / "CMakeLists.txt").read_text() else [span]
    if NUMBER.match(span):
        # As a double or as a float.
        found = re.search(r"(?<![\w.])" + re.escape(span) + r"f?(?![\w.])", everything)
        return [] if found else [span]
    missing = []
    qualified = QUALIFIED.findall(span)
    for owner, member in qualified:
        # The member lives in the files that define its owner, or their
        # sources beside them.
        homes = [path for path, text in sources.items() if defines(text, owner)]
        homes += [path.with_suffix(".cpp") for path in homes if path.suffix == ".h"]
        if not any(has_word(sources.get(path, ""), member) for path in homes):
            missing.append(owner + "::" + member)
    members = {name for pair in qualified for name in pair}
    for name in IDENTIFIER.findall(span):
        if name not in members and not has_word(everything, name):
            missing.append(name)
    return missing


@pytest.mark.parametrize("doc", DOCS)
def test_every_code_name_in_the_documents_is_in_the_sources(doc):
    sources = source_text()
    spans = code_spans((ROOT / doc).read_text())
    assert spans, doc + " names no code"
    missing = sorted({name for span in spans for name in missing_names(span, sources)})
    assert missing == []


def cited_steps(text):
    steps = set()
    for citation in STEP_CITATION.findall(text):
        numbers = [int(n) for n in re.findall(r"\d+", citation)]
        steps.update(numbers)
        for first, last in re.findall(r"(\d+) to (\d+)", citation):
            steps.update(range(int(first), int(last) + 1))
    return steps


def test_every_step_the_sources_cite_is_in_the_derivation():
    derived = {int(n) for n in re.findall(r"(?m)^## (\d+)\. ", DERIVATION.read_text())}
    cited = {
        (path.name, step) for path, text in source_text().items() for step in cited_steps(text)
    }
    assert cited, "no source cites a step"
    assert sorted(entry for entry in cited if entry[1] not in derived) == []


@pytest.mark.parametrize(
    "text, steps",
    [
        ("(docs/hierarchy-bounds.md, step 12)", {12}),
        ("Steps 9, 10 and 12 for shape i", {9, 10, 12}),
        ("(steps 6 to 9, 12, 15 and 16)", {6, 7, 8, 9, 12, 15, 16}),
        ("the first step of the walk", set()),
    ],
)
def test_step_citations_are_read_whole(text, steps):
    assert cited_steps(text) == steps
