"""Local stand-in for the Tessivane speech backend."""
