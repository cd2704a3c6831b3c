// The desktop program as a whole: what `main` of build/bin/velumark runs.
#ifndef VELUMARK_UI_VELUMARK_MAIN_H
#define VELUMARK_UI_VELUMARK_MAIN_H

// VelumarkMain runs the program on its command line ("velumark" or "velumark <1-4> <file>"): the
// application object, the Qt dialogs, the start-up of the services with the main window, the
// command line's file queued in the window, and the event loop. Returns the process's exit code:
// the event loop's, or -1 after the usage box or a failed binding of the toolkit.
int VelumarkMain(int argc, char **argv);

#endif
