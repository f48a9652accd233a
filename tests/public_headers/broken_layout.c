/* Must not compile: the layout macro has to stop a wrong size, in C and C++. */
#include "kor_iface.h"

KOR_LAYOUT_CHECK(sizeof(QoraData) == 21);
