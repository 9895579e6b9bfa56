// The review page's USB branch: the stick's figures, and the checks before the build.
#pragma once
#include <qorwin.h>

// On activation: the recovery size (into the application object) and the summary text; missing gets the
// console files that are not there.
CString UsbReviewSummary(CString& missing);
// On Next: TRUE when the build may start; otherwise the reason's box was shown and the page stays.
BOOL UsbReviewCheck(const CString& missing);
