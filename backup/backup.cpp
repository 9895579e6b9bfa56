// The disk backup and restore engine library.
#include <qorwin.h>
