// Code of the embedding project in a style the tree's warnings refuse (an
// old-style cast, a definition without a declaration): it must still build.
int embedder_truncate(double value) { return (int)value; }
