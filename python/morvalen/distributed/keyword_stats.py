"""The corpus-wide keyword statistics a coordinator keeps for its shards: the document
count, the total length and every term's document frequency, summed over the shards. The
shards report them whole when they start and report the change of every write, so that a
query's statistics are at hand without asking the shards, and each shard scores its
documents with them as one engine holding the whole corpus would."""

from __future__ import annotations

import threading
from collections.abc import Sequence
from typing import Any

import numpy as np

from morvalen import TextStats, analyse


class KeywordStats:
    """Sums of the shards' keyword statistics, changed whole under a lock: a query never
    reads half of a write's change."""

    def __init__(self, analysis: str) -> None:
        self._analysis = analysis
        self._lock = threading.Lock()
        self._docs = 0
        self._length = 0
        self._df: dict[str, int] = {}

    def add_vocabulary(self, docs: int, length: int, terms: Sequence[str], df: np.ndarray) -> None:
        """Adds one shard's whole statistics (as its keyword_vocabulary gives them)."""
        self.change({"docs": docs, "length": length, "terms": terms, "df": df.tolist()})

    def change(self, report: dict[str, Any]) -> None:
        """Applies one shard's report of a write: docs, length, terms and df changes."""
        with self._lock:
            self._docs += int(report["docs"])
            self._length += int(report["length"])
            df = self._df
            for term, d in zip(report["terms"], report["df"]):
                left = df.get(term, 0) + int(d)
                if left:
                    df[term] = left
                else:
                    df.pop(term, None)

    @property
    def analysis(self) -> str:
        return self._analysis

    def of(self, texts: Sequence[str]) -> list[TextStats]:
        """The statistics of each text, as ``Engine.text_stats`` of one engine holding the
        whole corpus gives them: the text's distinct terms in order of first occurrence."""
        rows = [list(dict.fromkeys(terms)) for terms in analyse(list(texts), self._analysis)]
        with self._lock:
            get = self._df.get
            return [(self._docs, self._length, terms, [get(t, 0) for t in terms]) for terms in rows]

    @property
    def docs(self) -> int:
        return self._docs

    @property
    def terms(self) -> int:
        return len(self._df)
