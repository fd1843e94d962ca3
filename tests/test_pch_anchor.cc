// Builds the precompiled header that every test executable reuses (see
// tests/CMakeLists.txt); the tests' main comes from gmock_main.
