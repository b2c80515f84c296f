/*
 * Explicitly instantiates the nine TPSA instances the header declares extern, their static tables
 * included.
 */
#include "TPSA.hh"

template class TPSA<3, 6>;
template class TPSA<3, 5>;
template class TPSA<3, 4>;
template class TPSA<3, 3>;
template class TPSA<2, 6>;
template class TPSA<2, 5>;
template class TPSA<2, 4>;
template class TPSA<2, 3>;
template class TPSA<3, 1>;
