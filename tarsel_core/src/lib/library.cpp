// Placeholder until the entry function lands.
extern "C" __attribute__((visibility("default"))) int tarsel_core_init() { return 0; }
