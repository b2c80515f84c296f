#include "Plasma.hh"

Plasma::Cell Plasma::null_cell;
