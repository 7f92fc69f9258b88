#pragma once
// The managed states: one of each for the life of the application, lent to commands by reference.
#include "app_update.hpp"
#include "auth.hpp"
#include "device_watch.hpp"
#include "download_control.hpp"
#include "history.hpp"
#include "install.hpp"
#include "library.hpp"
#include "login_prepare.hpp"
#include "store.hpp"

namespace quindal {

struct AppStates {
    library::LibraryControl library;
    store::StoreControl store;
    downloads::DownloadControl downloads;
    device_watch::DeviceWatch devices;
    auth::AuthControl auth;
    login_prepare::PrepareControl prepare;
    install::InstallControl install;
    history::HistoryControl history;
    app_update::UpdateControl update;
};

} // namespace quindal
