// The program that builds the test programs' shared precompiled header
// (tests/CMakeLists.txt, KOV_TEST_PCH); it does nothing itself.
int main() { return 0; }
