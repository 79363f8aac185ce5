// Intentionally empty: the translation unit of a library with no modules yet.
