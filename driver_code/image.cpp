// The image file reader library.
#include <qorwin.h>
