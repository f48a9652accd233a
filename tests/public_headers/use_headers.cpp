// The C check's file as C++: the same names, and the C++ side of the layout
// macro and the enums' widths.
#include "use_headers.c"

static_assert(sizeof(QoraStatus) == 4 && sizeof(QoraPrimitive) == 2);
