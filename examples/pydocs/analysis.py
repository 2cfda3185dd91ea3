"""The text analyser of the keyword side: what the BM25 index sees of a chunk and of a question.

Search engines do not index text as written: they lowercase it, drop the words that carry no
topic and reduce the others to a stem, so that "Sorting lists" and "how do I sort a list"
meet on the terms "sort" and "list". The engine's own tokenizer only lowercases and splits at
anything that is not an ASCII letter or digit; this module does the rest before the text
reaches it, and hands it terms joined by spaces, each of which the engine keeps as one term.
Documents and questions go through the same `Analyser`, so their terms agree.

The stem comes from the English Snowball stemmer of PyStemmer. The stop list is general
English function words and question words; the words that are also Python keywords ("for",
"with", "if", "not", "in", "is", ...) are kept, since in this corpus they name statements and
operators ("the with statement", "for loops").
"""

from __future__ import annotations

import hashlib
import re

# Python's keywords and soft keywords: never stop words here, even where English would drop them.
PYTHON_KEYWORDS = frozenset(
    "false none true and as assert async await break class continue def del elif else except "
    "finally for from global if import in is lambda nonlocal not or pass raise return try while "
    "with yield match case type".split()
)

# English words that say nothing about a topic: articles, pronouns, auxiliaries, question words,
# common prepositions and conjunctions, and what is left of contractions ("don't": "don", "t").
# Left out on purpose: "all" and "any" (built-in functions), "re" (a module).
ENGLISH_STOP_WORDS = frozenset(
    """
    a about above after again against am an are aren at be because been before being
    below between both but by can cannot could couldn did didn do does doesn doing don down
    during each few further had hadn has hasn have haven having he her here hers herself him
    himself his how i into it its itself just let me more most mustn my myself no nor of off on
    once only other ought our ours ourselves out over own same shan she should shouldn so some
    such than that the their theirs them themselves then there these they this those through to
    too under until up very was wasn we were weren what when where which who whom why will won
    would wouldn you your yours yourself yourselves s t ll ve
    """.split()
)

STOP_WORDS = ENGLISH_STOP_WORDS - PYTHON_KEYWORDS

# Runs of ASCII letters and digits: exactly the terms the engine's tokenizer would cut, so that
# an analysed term is never split again. "os.path.join" gives "os", "path", "join".
_WORD = re.compile(r"[a-z0-9]+")


class Analyser:
    """Lowercases, splits into words, drops stop words and stems what is left.

    `name` identifies the analysis (stemmer, stop list, tokenisation) in cache keys: a knowledge
    base built by one analyser is rebuilt when another is asked for.
    """

    VERSION = 1  # bump when the tokenisation or the stop list changes

    def __init__(self, language: str | None = "english", stop_words: frozenset[str] = STOP_WORDS) -> None:
        """language: a Snowball stemmer's name, or None to keep words unstemmed."""
        self.language = language
        self.stop_words = stop_words
        self._stemmer = None
        if language is not None:
            import Stemmer

            self._stemmer = Stemmer.Stemmer(language)  # keeps a cache of the words it has stemmed

    @property
    def name(self) -> str:
        stop = hashlib.sha256(" ".join(sorted(self.stop_words)).encode()).hexdigest()[:8]
        if self._stemmer is None:
            stem = "unstemmed"
        else:
            import Stemmer

            stem = f"snowball-{self.language}-{Stemmer.version()}"
        return f"{stem}/stop-{len(self.stop_words)}-{stop}/v{self.VERSION}"

    def terms(self, text: str) -> list[str]:
        """The terms of a text, in order, repeats kept (BM25 counts them)."""
        words = [w for w in _WORD.findall(text.lower()) if w not in self.stop_words]
        return self._stemmer.stemWords(words) if self._stemmer is not None else words

    def __call__(self, text: str) -> str:
        """The terms of a text joined by spaces, as the engine indexes or searches them."""
        return " ".join(self.terms(text))
