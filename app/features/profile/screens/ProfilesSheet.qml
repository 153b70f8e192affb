import QtQuick
import QtQuick.Controls
import QuarnVPN.Router
import QuarnVPN.Profiles
import QuarnVPN.ProfileScreens

// The sheet "profilesOverview": the list sheet over the application's list state, with the
// same Update subscriptions and Sort as the page. Edit closes the sheet first; an empty list
// closes it.
Item {
    id: sheet
    objectName: "profilesSheet"
    // Asks the sheet's frame to close it.
    signal closeRequested()

    width: parent ? parent.width : 400
    implicitHeight: loader.item ? loader.item.implicitHeight : 0

    ProfilesHandle { id: handle }

    Loader {
        id: loader
        anchors.fill: parent
        active: handle.notifier !== null
        sourceComponent: ProfilesModal {
            id: modal
            notifier: handle.notifier
            onCloseRequested: sheet.closeRequested()
            onUpdateRequested: handle.updateAll()
            onSortRequested: sortDialog.open()
            onEditRequested: (id) => {
                sheet.closeRequested()
                const router = GoRouterNotifer.router
                if (router) router.goNamed("profileDetails", { id: id })
            }

            SortProfilesDialog {
                id: sortDialog
                objectName: "sortDialog"
                parent: Overlay.overlay
                anchors.centerIn: parent
                sort: modal.notifier.sortState
            }
        }
    }
}
