import QtQuick
import QtQuick.Controls
import QuarnVPN.Router
import QuarnVPN.AdaptiveLayout

// One section of the shell with its own history: while it is the router's current section it
// shows the router's pages, root first; while another is current it keeps its pages as they were
// left. Pushed pages slide in from the trailing side or fade in (150 ms), and leave in reverse
// (100 ms).
FocusScope {
    id: section
    required property int index
    required property string branchKey
    readonly property var router: GoRouterNotifer.router
    readonly property bool current: router.section === index
    objectName: "scope_" + branchKey
    readonly property alias depth: stack.depth
    readonly property bool rightToLeft: LayoutMirroring.enabled
    property var paths: []

    Component { id: pageFrame; PageFrame {} }

    Transition {
        id: slideIn
        XAnimator { from: (section.rightToLeft ? -1 : 1) * section.width; to: 0; duration: 150 }
    }
    Transition {
        id: slideOut
        XAnimator { from: 0; to: (section.rightToLeft ? -1 : 1) * section.width; duration: 100 }
    }
    Transition { id: fadeIn; OpacityAnimator { from: 0; to: 1; duration: 150 } }
    Transition { id: fadeOut; OpacityAnimator { from: 1; to: 0; duration: 100 } }
    Transition { id: stay }

    StackView {
        id: stack
        anchors.fill: parent
        focus: true
        pushExit: stay
        popEnter: stay
    }

    function sync() {
        if (!current) return
        const pages = router.pages
        let common = 0
        while (common < paths.length && common < pages.length && paths[common] === pages[common].path)
            ++common
        const next = paths.slice(0, common)
        if (stack.depth > common) {
            if (common === 0) {
                stack.clear(StackView.Immediate)
            } else {
                stack.popExit = leavingTransition === "fade" ? fadeOut : slideOut
                stack.pop(stack.get(common - 1))
            }
        }
        for (let i = common; i < pages.length; ++i) {
            const page = pages[i]
            stack.pushEnter = page.transition === "fade" ? fadeIn : slideIn
            stack.push(pageFrame, { pageName: page.page, path: page.path, params: page.params },
                       i === 0 || page.transition === "" ? StackView.Immediate : StackView.PushTransition)
            next.push(page.path)
        }
        leavingTransition = pages.length ? pages[pages.length - 1].transition : ""
        paths = next
    }
    property string leavingTransition: ""

    Connections {
        target: section.router
        function onLocationChanged() { section.sync() }
    }
    Component.onCompleted: sync()
}
