import QtQuick
import QtQuick.Controls
import QuarnVPN.Profiles
import QuarnVPN.ProfileScreens

// The home screen's tile of the active profile: the profiles' tile in its main form, with the
// usage line and the update button of a remote profile. A tap opens the profiles sheet on
// narrow windows, else the profiles page. Nothing shows while no profile is active.
Item {
    id: place
    objectName: "mainProfileTile"

    implicitHeight: loader.item ? loader.item.implicitHeight : 0

    MainProfileTileHandle { id: handle }

    Loader {
        id: loader
        width: place.width
        active: handle.notifier !== null && handle.profile !== null
                && handle.profile !== undefined
        sourceComponent: ProfileTile {
            profile: handle.profile
            notifier: handle.notifier
            mainTile: true
            onOpenListRequested: handle.openList()
        }
    }
}
