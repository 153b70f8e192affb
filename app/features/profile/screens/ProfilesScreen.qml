import QtQuick
import QtQuick.Controls
import QuarnVPN.Router
import QuarnVPN.BottomSheets
import QuarnVPN.Profiles
import QuarnVPN.ProfileScreens

// The route "profiles": the list page over the application's list state. Update subscriptions
// refreshes every remote profile, Sort opens the sort dialog, Add the add sheet, Edit the
// profile's details; an empty list goes home.
Item {
    id: screen
    objectName: "profilesScreen"
    property var params: ({})
    readonly property var router: GoRouterNotifer.router

    ProfilesHandle { id: handle }

    Loader {
        id: loader
        objectName: "profilesPageLoader"
        anchors.fill: parent
        focus: true
        active: handle.notifier !== null
        sourceComponent: ProfilesPage {
            id: page
            objectName: "profilesPage"
            notifier: handle.notifier
            onUpdateRequested: handle.updateAll()
            onSortRequested: sortDialog.open()
            onAddRequested: BottomSheetsNotifier.showAddProfile()
            onHomeRequested: if (screen.router) screen.router.go("/home")
            onEditRequested: (id) => {
                if (screen.router) screen.router.goNamed("profileDetails", { id: id })
            }

            SortProfilesDialog {
                id: sortDialog
                objectName: "sortDialog"
                parent: Overlay.overlay
                anchors.centerIn: parent
                sort: page.notifier.sortState
            }
        }
    }
}
