"""What a solve adds to its modes: the group index from the fields and the loss floor."""
