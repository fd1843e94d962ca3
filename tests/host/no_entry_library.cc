// A library without the plug-in's entry point, for the loader's refusal.
extern "C" int TarnwickInitNot(void) { return 0; }
