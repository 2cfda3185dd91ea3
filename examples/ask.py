"""Ask the saved knowledge base of the Python documentation one question.

Usage: python examples/ask.py "how do I read a file line by line" [--top-k N]
(`make demo` builds the knowledge base first.)
"""

from __future__ import annotations

import argparse
import sys

from pydocs.kb import CACHE, KnowledgeBase, format_answer


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("question", nargs="+", help="the question, in plain words")
    parser.add_argument("--top-k", type=int, default=5, help="hits to show")
    args = parser.parse_args()
    kb = KnowledgeBase.load()
    if kb is None:
        print(f"No knowledge base built by this version under {CACHE}: run `make demo` first.", file=sys.stderr)
        return 1
    print(format_answer(kb, kb.ask(" ".join(args.question), top_k=args.top_k), show_pipeline=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
