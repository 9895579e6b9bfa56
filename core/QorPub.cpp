// The core library's start.
#include <qorwin.h>
