// QuorinNativePreview: the companion's program.
#include "app/entry.h"

int main(int argc, char** argv) { return quorin::app::program_main(argc, argv); }
