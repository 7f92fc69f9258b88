/*
 * Binds the account and download commands to the functions that do their work. A body with
 * arguments reads them one after another and returns the first read error unchanged, so the work
 * starts only once they have all been read. The function's outcome then becomes the answer, either
 * its value or its CommandError. Many of the bodies hand on the same call.states.downloads, and
 * Async calls overlap on worker threads, so no body may assume that it has that state to itself.
 */
#include "main/commands.hpp"

#include "appstore/account_mode.hpp"
#include "appstore/apple_account.hpp"
#include "appstore/checks.hpp"
#include "appstore/download_engine.hpp"
#include "appstore/transfer.hpp"

namespace quindal {

std::vector<CommandRow> account_command_rows()
{
    return {
        {"apple_account", CommandKind::Async, [](Call&) -> Answer { return answer(account::apple_account()); }},
        {"set_account_mode", CommandKind::Async,
         [](Call& call) -> Answer {
             // When both arguments are bad the page hears only of mode, because reading stops at
             // the first failure.
             auto mode = call.arg<std::string>("mode");
             if (!mode) return std::unexpected(mode.error());
             auto keep = call.optional_arg<bool>("keepLogin");
             if (!keep) return std::unexpected(keep.error());
             // keepLogin has two layers: the read, which succeeded above, and an optional that is
             // empty when the argument is missing or null. Arguments holding only a mode therefore
             // pass false here.
             return answer(downloads::set_account_mode(call.app, call.states.downloads, *mode, keep->value_or(false)));
         }},
        {"set_logout_preference", CommandKind::Sync,
         [](Call& call) -> Answer {
             // Required here, unlike in set_account_mode: a missing or null keepLogin is an error,
             // and no default is passed on in its place.
             auto keep = call.arg<bool>("keepLogin");
             if (!keep) return std::unexpected(keep.error());
             // This row is Sync, so the thread that called invoke() is held until the function
             // returns.
             return answer(
                 downloads::set_logout_preference(call.app, call.states.auth, call.states.downloads, *keep));
         }},
        {"cleanup_personal_downloads", CommandKind::Async,
         [](Call& call) -> Answer {
             return answer(downloads::cleanup_personal_downloads(call.app, call.states.downloads));
         }},
        {"apple_logout", CommandKind::Async,
         [](Call& call) -> Answer {
             auto remove = call.optional_arg<bool>("deletePackages");
             if (!remove) return std::unexpected(remove.error());
             // A missing or null deletePackages passes false, so the page has to send true
             // explicitly.
             return answer(downloads::apple_logout(call.app, call.states.downloads, remove->value_or(false)));
         }},
        {"download_progress", CommandKind::Sync,
         [](Call& call) -> Answer { return json::write_value(call.states.downloads.progress_snapshot()); }},
        {"download_app", CommandKind::Async,
         [](Call& call) -> Answer {
             auto request = call.arg<records::DownloadRequest>("request");
             if (!request) return std::unexpected(request.error());
             auto purchase = call.optional_arg<records::ExpectedAccount>("purchaseAccount");
             if (!purchase) return std::unexpected(purchase.error());
             // The purchase account is still an optional at this point: when the page sends none,
             // the function gets an empty one and the call goes ahead.
             return answer(downloads::download_app(*request, *purchase, call.states.downloads, call.states.history));
         }},
        {"prepare_downloads", CommandKind::Async,
         [](Call& call) -> Answer {
             downloads::PrepareArgs args;
             auto mode = call.optional_arg<std::string>("mode");
             if (!mode) return std::unexpected(mode.error());
             // Handed on as an optional, so prepare_downloads can tell a missing mode from one
             // that was sent. The same holds for the two accounts below, while useSaved loses that
             // difference and becomes false.
             args.mode = *mode;
             auto use_saved = call.optional_arg<bool>("useSaved");
             if (!use_saved) return std::unexpected(use_saved.error());
             args.use_saved = use_saved->value_or(false);
             auto expected = call.optional_arg<records::ExpectedAccount>("expectedAccount");
             if (!expected) return std::unexpected(expected.error());
             args.expected_account = *expected;
             auto saved = call.optional_arg<std::string>("savedAccount");
             if (!saved) return std::unexpected(saved.error());
             args.saved_account = *saved;
             return answer(downloads::prepare_downloads(call.app, call.states.downloads,
                                                        *call.states.prepare.shared(), args));
         }},
        {"version_check", CommandKind::Async,
         [](Call& call) -> Answer {
             auto app_store_id = call.arg<std::string>("appStoreId");
             if (!app_store_id) return std::unexpected(app_store_id.error());
             auto external = call.arg<std::string>("externalVersionId");
             if (!external) return std::unexpected(external.error());
             return answer(downloads::version_check(call.states.downloads, *app_store_id, *external));
         }},
        {"purchase_check", CommandKind::Async,
         [](Call& call) -> Answer {
             auto app_store_id = call.arg<std::string>("appStoreId");
             if (!app_store_id) return std::unexpected(app_store_id.error());
             return answer(downloads::purchase_check(call.states.downloads, *app_store_id));
         }},
        {"end_transfer", CommandKind::Async,
         [](Call& call) -> Answer { return answer(downloads::end_transfer(call.states.downloads)); }},
        {"open_download_folder", CommandKind::Async,
         [](Call& call) -> Answer {
             return answer(downloads::open_download_folder(call.app, call.states.downloads));
         }},
    };
}

} // namespace quindal
