// Placeholder: replaced by the real implementation.
#include "src/internal_error.hpp"
#include "src/mode_fields.hpp"

namespace tessaline_core {
FieldComponents collect_mode_fields(std::vector<ModeFields>) { throw InternalError("not implemented yet"); }
Complex power_flux(const ModeFields&, std::span<const double>) { throw InternalError("not implemented yet"); }
void normalize_to_unit_power(ModeFields&, std::span<const double>) { throw InternalError("not implemented yet"); }
Complex lorentz_overlap(const ModeFields&, const ModeFields&, std::span<const double>) { throw InternalError("not implemented yet"); }
OrthogonalizationDiagnostics lorentz_orthogonalize_and_normalize(std::vector<ModeFields>&, std::span<const double>) { throw InternalError("not implemented yet"); }
}  // namespace tessaline_core
