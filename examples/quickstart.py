"""A short tour of morvalen_py: ingest chunks, link them, ask a fused query, save and load.

Run it with the project's environment:  .venv/bin/python examples/quickstart.py
"""

import json
import os
import tempfile

import morvalen_py as mp

# A toy 4-dimensional embedding space; real pipelines use a sentence-embedding model.
engine = mp.MorvalenEngine(dim=4)

chunks = [
    ("Solar panels convert sunlight into electricity.", [0.9, 0.1, 0.0, 0.0]),
    ("Wind turbines turn moving air into electrical power.", [0.1, 0.9, 0.0, 0.0]),
    ("Batteries store surplus energy for the night.", [0.4, 0.4, 0.2, 0.0]),
    ("", [0.8, 0.2, 0.1, 0.0]),  # an image of a rooftop array: embedding only
]
ids = []
for i, (text, vec) in enumerate(chunks):
    modality = mp.Modality.IMAGE if not text else mp.Modality.TEXT
    ids.append(engine.ingest(text, vec, metadata=json.dumps({"source": f"doc{i}"}), modality=modality))

# The caption explains the image; the battery note relates to the solar one.
engine.add_edge(ids[0], ids[3], mp.EdgeType.DEPICTS)
engine.add_edge(ids[0], ids[2], mp.EdgeType.RELATES_TO)

print(engine)  # <MorvalenEngine size=4>
hits = engine.query([1.0, 0.0, 0.0, 0.0], "solar electricity", top_k=3)
for gid, score in hits:
    node = engine.get_node(gid)
    print(f"{gid}  {score:.6f}  {node!r}  {json.loads(node.metadata)['source']}")

# Save the whole engine to one file and restore it into a fresh engine.
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "kb.snap")
    engine.save_to_file(path)
    restored = mp.MorvalenEngine(dim=4)
    restored.load_from_file(path)
    assert restored.query([1.0, 0.0, 0.0, 0.0], "solar electricity", top_k=3) == hits
    print(f"restored {len(restored)} chunks from {os.path.getsize(path)} bytes")
