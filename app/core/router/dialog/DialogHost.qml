import QtQuick
import QtQuick.Controls
import QuarnVPN.Dialogs

// The screen that dialogs open on: while it exists the dialog service shows its dialogs here.
// Several dialogs may be open at once, each on top of the previous one.
Item {
    id: host
    anchors.fill: parent

    readonly property var shellDialogs: ({
        "customAlert": customAlert, "ok": okDialog, "confirmation": confirmation,
        "noActiveProfile": noActiveProfile, "qrCode": qrCode,
        "actionAtClosing": actionAtClosing, "experimentalNotice": experimentalNotice,
    })

    Component { id: customAlert; CustomAlertDialog {} }
    Component { id: okDialog; OkDialog {} }
    Component { id: confirmation; ConfirmationDialog {} }
    Component { id: noActiveProfile; NoActiveProfileDialog {} }
    Component { id: qrCode; QrCodeDialog {} }
    Component { id: actionAtClosing; ActionsAtClosingDialog {} }
    Component { id: experimentalNotice; ExperimentalFeatureNoticeDialog {} }

    function propertiesOf(name, args) {
        const properties = Object.assign({}, args)
        if (properties.title !== undefined) {
            properties.titleText = properties.title
            delete properties.title
        }
        return properties
    }

    function open(id, name, args) {
        let component = shellDialogs[name]
        if (!component) {
            const url = DialogNotifier.componentOf(name)
            if (url.toString() === "") {
                DialogNotifier.finish(id)
                return
            }
            component = Qt.createComponent(url)
        }
        const dialog = component.createObject(Overlay.overlay || host, propertiesOf(name, args))
        if (!dialog) {
            DialogNotifier.finish(id)
            return
        }
        dialog.dialogClosed.connect((value, hasValue) => {
            DialogNotifier.finish(id, value, hasValue)
            dialog.destroy()
        })
        dialog.open()
    }

    Connections {
        target: DialogNotifier
        function onOpenRequested(id, name, args) { host.open(id, name, args) }
    }
    Component.onCompleted: DialogNotifier.host = host
    Component.onDestruction: if (DialogNotifier.host === host) DialogNotifier.host = null
}
