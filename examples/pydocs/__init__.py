"""A knowledge base over the Python documentation: corpus parser, graph, embedder, builder."""
