"""Ask the Python documentation: the engine on a real corpus, with real embeddings and a graph.

The first run parses the reStructuredText sources that Debian's python3-doc package installs,
embeds every chunk with the MiniLM-L6 sentence encoder, indexes its analysed (stemmed, stop
words removed) text for keyword search, links chunks by their cross-references and the document
structure, and saves everything as one snapshot under .cache/pydocs. Later runs load that
snapshot. Then it answers a few sample questions, showing for each hit its score, which signals
found it, and the graph neighbours closest to the question.

Usage: python examples/demo.py [--rebuild] [--top-k N]
"""

from __future__ import annotations

import argparse
import time

from pydocs.kb import SHIPPED, KnowledgeBase, describe, format_answer

QUESTIONS = [
    "How do I read a file line by line?",
    "What is a decorator?",
    "How do I sort a list with a custom key function?",
    "How do I handle exceptions?",
    "run a shell command and capture its output",
    "Which data structure gives fast appends and pops from both ends?",
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rebuild", action="store_true", help="build again even if a snapshot is saved")
    parser.add_argument("--top-k", type=int, default=4, help="hits to show per question")
    args = parser.parse_args()

    start = time.perf_counter()
    kb = KnowledgeBase.open(rebuild=args.rebuild)
    ready = time.perf_counter() - start

    query_ms = []
    for question in QUESTIONS:
        answer = kb.ask(question, top_k=args.top_k)
        query_ms.append(answer.query_seconds * 1e3)
        print()
        print(format_answer(kb, answer))

    print("\nSummary")
    for line in describe(kb):
        print("  " + line)
    print(f"  answers: {SHIPPED.describe()} (chosen on the tuning half of examples/pydocs/evaluate.py)")
    how = "built and saved" if "load_seconds" not in kb.manifest else "loaded from the saved snapshot"
    print(f"  this run: knowledge base {how} in {ready:.1f} s; {len(QUESTIONS)} questions, "
          f"query {min(query_ms):.1f}-{max(query_ms):.1f} ms each; "
          f"total {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":  # required: the embedding step starts worker processes
    main()
