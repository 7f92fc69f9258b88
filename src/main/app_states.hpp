#pragma once
// The managed states: one of each for the life of the application, lent to commands by reference.
#include "update/app_update.hpp"
#include "signin/auth.hpp"
#include "devices/device_watch.hpp"
#include "appstore/download_control.hpp"
#include "journal/history.hpp"
#include "install/install.hpp"
#include "library/library.hpp"
#include "signin/login_prepare.hpp"
#include "library/store.hpp"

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
