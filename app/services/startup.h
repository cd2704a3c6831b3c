// The program's start-up after the application object exists: settings and
// translators, the program's folder as working directory (the toolkit reads
// "WinSSF.cfg" from there), the trace log "Velumark.log" with its opening
// lines, the binding of the toolkit, the main window (built by the caller's
// function), the command line and the crypto library's initialisation.
#ifndef VELUMARK_SERVICES_STARTUP_H
#define VELUMARK_SERVICES_STARTUP_H

#include <QString>

#include <functional>

// The file of the command line "velumark <action> <file>": action 1 sign, 2
// verify, 3 envelope, 4 develope (0: none), the path made absolute against the
// folder the program was started in. A file that is not there, or whose name is
// not UTF-8, gets a "Warning" box naming it and leaves the action 0.
struct CommandLineFile {
    int action = 0;
    QString path;
};

// VelumarkStartup runs the start-up and returns 0 to go on (with *file set when
// the command line named one) or -1 to end the program: after the "Error" box
// of a failed binding (the window is then not built) or after the usage box of
// another command line (the settings saved first). programDir becomes the
// working directory; buildWindow makes the window (and with it the first
// toolkit call) between the binding and the command line. The servers of the
// settings go to the toolkit once it has read its configuration.
int VelumarkStartup(int argc, char **argv, const QString &programDir,
                    const std::function<void()> &buildWindow, CommandLineFile *file);

// ShowUsage shows the "Warning" box with the command line's usage for the
// running program's name.
void ShowUsage();

#endif
