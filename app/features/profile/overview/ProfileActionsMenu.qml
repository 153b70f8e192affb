import QtQuick
import QtQuick.Controls
import QuarnVPN.AdaptiveLayout
import QuarnVPN.Localization
import QuarnVPN.Profiles

// A profile's actions: update (subscriptions), share as link, QR code or full configuration,
// edit and delete (after a confirmation). `editRequested` asks for the details page.
AdaptiveMenu {
    id: actions
    required property var profile
    required property ProfilesNotifier notifier
    signal editRequested(string id)

    readonly property var shareItems: (profile && profile.remote ? [
        { title: Tr.lookup("pages.profiles.share.urlToClipboard"), action: () => actions.notifier.copyShareLink(actions.profile.id) },
        { title: Tr.lookup("pages.profiles.share.showUrlQr"), action: () => actions.notifier.showShareQr(actions.profile.id) }
    ] : []).concat([
        { title: Tr.lookup("pages.profiles.share.jsonToClipboard"), action: () => actions.notifier.exportConfig(actions.profile.id) }
    ])

    items: !profile ? [] : (profile.remote ? [
        { title: Tr.lookup("common.update"), icon: "view-refresh", action: () => actions.notifier.update(actions.profile.id) }
    ] : []).concat([
        { title: Tr.lookup("common.share"), icon: "emblem-shared", subItems: shareItems },
        { title: Tr.lookup("common.edit"), icon: "document-edit", action: () => actions.editRequested(actions.profile.id) },
        { title: Tr.lookup("common.delete"), icon: "edit-delete", action: () => actions.notifier.confirmDelete(actions.profile.id) }
    ])

    builder: Component {
        ToolButton {
            // Set by the menu once the button is built.
            property var toggle: null
            objectName: "profileMenuButton"
            text: "\u22ee"
            ToolTip.text: qsTr("Open menu")
            Accessible.name: ToolTip.text
            onClicked: if (toggle) toggle()
        }
    }
}
