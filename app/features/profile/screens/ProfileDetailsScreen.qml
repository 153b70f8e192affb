import QtQuick
import QuarnVPN.Router
import QuarnVPN.ProfileDetails
import QuarnVPN.ProfileScreens

// The route "profileDetails": the details page of the profile `params.id`, loaded afresh on
// every visit. A stored profile goes back to where the page was opened from.
Item {
    id: screen
    objectName: "profileDetailsScreen"
    property var params: ({})

    ProfileDetailsHandle {
        id: handle
        profileId: screen.params && screen.params.id !== undefined ? String(screen.params.id) : ""
    }

    Loader {
        anchors.fill: parent
        focus: true
        active: handle.notifier !== null
        sourceComponent: ProfileDetailsPage {
            objectName: "profileDetailsPage"
            notifier: handle.notifier
            onCloseRequested: {
                const router = GoRouterNotifer.router
                if (router && !router.back()) router.go("/home")
            }
        }
    }
}
