"""Finding the modes of one engine problem: the search's requests, the cladding analysis,
classification, wall lines and degenerate pairs."""
