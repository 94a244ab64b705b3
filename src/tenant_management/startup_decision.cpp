/*
 * Decides what the start page shows. decide_startup first checks the isolated launch context and
 * falls back to starting M1 directly when the context is set or cannot be read. Otherwise it reads
 * the registry file and branches on whether text was read. Both branches fill a StartupView with
 * the tenants to list, one message, an optional creation target and the refresh fields, then end
 * in selection, which turns multi-tenant operation on. serialize_startup_view and
 * tenant_to_json_value turn the view into the JSON the page receives.
 */
#include "tenant_management/startup_decision.h"

#include "records/data_root.h"
#include "records/isolated_context.h"
#include "tenant_creation/next_creation_target.h"
#include "tenant_display/tenant_display.h"
#include "tenant_management/registry.h"
#include "tenant_management/registry_writer.h"
#include "tenant_management/selectable_tenants.h"

namespace belvanto {

namespace {

constexpr const char* kDecisionRegistryInvalid = "Mandantenliste ist ungueltig.";
constexpr const char* kDecisionExistingTenantMissing = "Bestandsmandant wurde nicht gefunden.";
constexpr const char* kDecisionRegistryUnreadable = "Mandantenliste ist nicht lesbar; keine Neuanlage starten.";

constexpr const char* kDecisionExistingTenantName = "Bestehender Mandant";
constexpr const char* kDecisionDefaultColor = "#005EA8";

// Every decision other than the fallback passes through here: selection is required, no target is
// preset and multi-tenant operation is on.
StartupDecision selection(StartupView view) {
  view.selectionRequired = true;
  return StartupDecision{std::move(view), std::nullopt, true};
}

// A fresh creation is offered only while the list with the new tenant still fits its reader.
void take_creation(StartupView& view, const std::optional<CreationTarget>& creation, const Registry& registry) {
  if (!creation) return;
  // Only a fresh creation is checked, by building the appended list and discarding it. A resumed
  // creation is offered without that check.
  if (!creation->resume && !registry_with_new_tenant(registry, creation->id)) return;
  view.creationTarget = creation->id;
  view.creationResume = creation->resume;
}

// Runs the resolution again from the data root, so the refresh fields come from the file as it
// reads at this moment.
void take_refresh(StartupView& view, const std::filesystem::path& data_root) {
  auto fields = require_tenant_target(data_root);
  view.refreshTarget = std::move(fields.target);
  view.refreshError = std::move(fields.error);
}

StartupDecision decide_from_registry(const std::filesystem::path& data_root, const std::string& text) {
  StartupView view;
  auto registry = load_tenant_registry(text);
  if (!registry) {
    // The loader's detail is dropped; the page only learns that the list is unusable.
    view.message = kDecisionRegistryInvalid;
    return selection(std::move(view));
  }
  const auto creation = next_creation_target(data_root, *registry);
  // A tenant whose display record fails to load is still listed, as the registry has it.
  auto shown = collect_selectable_tenants(registry->tenants);
  view.tenants = std::move(shown.tenants);
  // There is one message slot. A failing creation look-up fills it ahead of any display failure,
  // and then no creation is offered.
  if (!creation) {
    view.message = creation.error().text;
  } else {
    view.message = std::move(shown.failure);
    take_creation(view, *creation, *registry);
  }
  // The refresh fields are filled whether or not a creation is offered.
  take_refresh(view, data_root);
  return selection(std::move(view));
}

StartupDecision decide_without_registry(const std::filesystem::path& data_root, RegistryFileState state) {
  StartupView view;
  if (!tenant_m1_folder_exists(data_root)) {
    // Without M1's folder, no tenant is listed and no creation or refresh fields are computed.
    view.message = state == RegistryFileState::not_found ? kDecisionExistingTenantMissing : kDecisionRegistryUnreadable;
    return selection(std::move(view));
  }
  const Tenant existing{"M1", kDecisionExistingTenantName, kDecisionDefaultColor, std::nullopt};
  auto loaded = load_tenant_display(existing);
  // When its display record fails, M1 is shown with the fixed name and default colour, and the
  // failure text is kept for the message.
  const Tenant shown = loaded ? *loaded : existing;
  const std::optional<std::string> display_failure =
      loaded ? std::nullopt : std::optional<std::string>(loaded.error().text);

  if (state == RegistryFileState::not_found) {
    // The in-memory registry holds the displayed M1 at revision 1, so the creation look-up and the
    // size check see the list the page shows.
    const Registry registry{kRegistrySchema, 1, {shown}};
    const auto creation = next_creation_target(data_root, registry);
    if (!creation) {
      view.message = creation.error().text;
    } else {
      view.message = display_failure;
      take_creation(view, *creation, registry);
    }
  } else {
    // Without a readable list no creation is offered, and the display failure is dropped.
    view.message = kDecisionRegistryUnreadable;
  }
  // If the file is still unreadable, the resolution fails too, so refreshError carries its text
  // and refreshTarget stays empty.
  take_refresh(view, data_root);
  view.tenants = {shown};
  return selection(std::move(view));
}

}  // namespace

StartupDecision decide_startup() {
  const auto context = read_isolated_launch_context();
  // A context that cannot be read also starts M1 directly, with the read error as the message.
  if (!context) return fallback_startup_decision(context.error().text);
  if (*context) return fallback_startup_decision(std::string(kIsolatedContextNotice));

  const auto data_root = machine_data_root();
  const auto file = read_registry_file(data_root);
  // The text is passed on as read, and decide_from_registry parses it.
  if (file.state == RegistryFileState::read) return decide_from_registry(data_root, file.text);
  return decide_without_registry(data_root, file.state);
}

StartupDecision fallback_startup_decision(std::optional<std::string> message) {
  StartupDecision decision;
  decision.view.selectionRequired = false;
  decision.view.message = std::move(message);
  decision.target = Tenant{"M1", "M1", kDecisionDefaultColor, std::nullopt};
  decision.multi_tenant_active = false;
  return decision;
}

nlohmann::json tenant_to_json_value(const Tenant& tenant) {
  nlohmann::json value = nlohmann::json::object();
  value["id"] = tenant.id;
  value["name"] = tenant.name;
  value["color"] = tenant.color;
  value["logo"] = tenant.logo ? nlohmann::json(*tenant.logo) : nlohmann::json(nullptr);
  return value;
}

// Keys are set in any order here, because the object keeps them sorted.
nlohmann::json serialize_startup_view(const StartupView& view) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json tenants = nlohmann::json::array();
  for (const auto& tenant : view.tenants) tenants.push_back(tenant_to_json_value(tenant));
  nlohmann::json value = nlohmann::json::object();
  value["selectionRequired"] = view.selectionRequired;
  value["tenants"] = std::move(tenants);
  value["message"] = text_or_null(view.message);
  value["creationTarget"] = text_or_null(view.creationTarget);
  value["creationResume"] = view.creationResume;
  value["refreshTarget"] = text_or_null(view.refreshTarget);
  value["refreshError"] = text_or_null(view.refreshError);
  return value;
}

}  // namespace belvanto
