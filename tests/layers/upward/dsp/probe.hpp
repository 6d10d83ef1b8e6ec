#pragma once
// Includes a header of the layer above: the layer check must refuse this tree.
#include "engine/thing.hpp"
