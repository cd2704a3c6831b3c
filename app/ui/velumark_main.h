// The desktop program as a whole: what `main` of build/bin/velumark runs.
#ifndef VELUMARK_UI_VELUMARK_MAIN_H
#define VELUMARK_UI_VELUMARK_MAIN_H

// VelumarkMain runs the program on its command line ("velumark" or "velumark <1-4> <file>"): the
// application object, the Qt dialogs, the start-up of the services with the main window, the
// command line's file queued in the window, and the event loop. Returns the process's exit code:
// the event loop's, or -1 after the usage box or a failed binding of the toolkit.
int VelumarkMain(int argc, char **argv);

// PreparePaintThreads makes the threads of Qt's global thread pool now, once (at most four, with
// small stacks), and keeps them for the program's life. The Qt this program is built with (6.4)
// hands large fills of its raster painting to that pool and waits for them, and does not notice a
// pool thread that could not be created: once the address space is used up (a large file under a
// limit), the window would wait for it forever. With the threads made at the start, painting never
// needs a new one. Call it on the GUI thread, after the application object is made.
void PreparePaintThreads();

#endif
