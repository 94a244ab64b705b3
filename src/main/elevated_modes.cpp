#include "main/elevated_modes.h"

namespace belvanto {

namespace {
constexpr const char* kModeUnavailable = "Dieser Schritt ist in dieser Version nicht verfuegbar";
}

Status run_prepare_coordination_mode() { return fail(kModeUnavailable); }
Status run_tenant_create_prepare() { return fail(kModeUnavailable); }
Status run_tenant_create_publish() { return fail(kModeUnavailable); }

}  // namespace belvanto
