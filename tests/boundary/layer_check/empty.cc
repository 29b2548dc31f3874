// An empty translation unit for the check libraries.
