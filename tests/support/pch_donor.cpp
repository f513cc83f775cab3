// The owner of a shared precompiled header (test_pch.h); as a program it does
// nothing.
int main() { return 0; }
