"""A user program that passes a string where a Modality belongs: mypy --strict refuses it."""

import morvalen

engine = morvalen.Engine(4)
engine.add(texts=["a caption"], modality="IMAGE")
