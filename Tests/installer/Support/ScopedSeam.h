#pragma once

// Makes a seam implementation current for one scope and puts the previous
// one back at its end:
//
//   ScriptedEngine engine;
//   ScopedEngineServices use(engine);
//
// Install before starting threads that use the seam, and let the threads end
// before the scope does.

#include "Seams/EngineServices.h"
#include "Seams/Registry.h"
#include "Seams/UIBridge.h"

namespace Varnholt::Test {

template <typename Interface, Interface* (*Install)(Interface*)>
class ScopedSeam {
public:
    explicit ScopedSeam(Interface& implementation) : m_previous(Install(&implementation)) {}
    ~ScopedSeam() { Install(m_previous); }
    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;

private:
    Interface* m_previous;
};

using ScopedEngineServices = ScopedSeam<EngineServices, SetEngineServices>;
using ScopedUIBridge = ScopedSeam<UIBridge, SetUIBridge>;
using ScopedRegistry = ScopedSeam<Registry, SetRegistry>;

}  // namespace Varnholt::Test
