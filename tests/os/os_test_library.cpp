// A tiny DLL for the library test on Windows: one exported function.
extern "C" __declspec(dllexport) int tarsel_test_add(int a, int b) { return a + b; }
