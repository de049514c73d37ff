// Compiles the test programs' precompiled header once; it holds no code.
