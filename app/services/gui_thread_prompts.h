// Prompts shown on the GUI thread. The toolkit and the provider layer ask their
// prompts on the thread that called them, inside the toolkit's process-wide
// mutex; the desktop program runs its operations on a worker thread but shows
// every dialog on the GUI thread (the thread of the application object). The
// handlers installed here run each prompt of the given handlers there: directly
// when asked on the GUI thread, through a blocking queued call from any other
// thread, so the GUI thread must keep its event loop running while a worker is
// inside the toolkit (and, by the gate of ssf_interface.h, makes no toolkit
// call meanwhile).
#ifndef VELUMARK_SERVICES_GUI_THREAD_PROMPTS_H
#define VELUMARK_SERVICES_GUI_THREAD_PROMPTS_H

#include "prompts/prompts.h"

// InstallPromptsOnGuiThread installs the relay for the whole process with a
// copy of handlers.
void InstallPromptsOnGuiThread(const prompt_handlers &handlers);

#endif
