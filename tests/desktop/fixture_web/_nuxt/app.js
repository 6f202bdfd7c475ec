window.__scriptRan = true
// The page's own attempts at what the policy forbids: an inline script it adds and eval.
const added = document.createElement('script')
added.textContent = 'window.__unhashed = true'
document.head.append(added)
try {
  window.__evalRan = eval('true')
} catch {
  window.__evalRan = false
}
