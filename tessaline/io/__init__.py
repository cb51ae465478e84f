"""Mode files, structure files and the command line."""
