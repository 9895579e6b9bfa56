// The disk model library.
#include <qorwin.h>
