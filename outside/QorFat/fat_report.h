// Error reports of the library: a trace line, and the engine error form through the progress channel.
#pragma once
#include <QorDebug.h>
#include <QorGui.h>

namespace qorfat {

template <class... A>
void report(THREAD_GUI_DATA* gui, const WCHAR* function, int line, qor::fmt::WFormat<A...> format,
            const A&... a) {
    QorTrace(TRACE_ERROR, 0, function, __WFILE__, DWORD(line), format, a...);
    if (gui && gui->ops)
        libqorpub_report_engine_error(gui, nullptr, nullptr, u"QorFat", line, function, format, a...);
}

#define QORFAT_REPORT(gui, ...) ::qorfat::report(gui, __WFUNCTION__, __LINE__, __VA_ARGS__)

} // namespace qorfat
