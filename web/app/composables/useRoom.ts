import { computed, onMounted, ref } from 'vue'
import { saveIdentity } from '~/lib/identity'
import { roomStyle, shadeFor } from '~/lib/shades'
import { useCrdtSession } from '~/stores/crdtSession'
import { useHostSession } from '~/stores/hostSession'

/** The room's wall colours: the office's shade once mounted, the empty id's default before. */
export function useRoomStyle() {
  const host = useHostSession()
  const mounted = ref(false)
  onMounted(() => {
    mounted.value = true
  })
  return computed(() =>
    roomStyle(mounted.value ? shadeFor(host.officeId, host.officeShade) : shadeFor('', null)),
  )
}

/** Makes sure the device has its identity for this office once the page is shown. */
export function useDeviceIdentity() {
  const session = useCrdtSession()
  onMounted(() => {
    if (!session.identity) session.setIdentity(saveIdentity())
  })
  return session
}

/**
 * True once the page has mounted on this device. Pages are rendered ahead of time without a
 * session; what depends on the session appears only after mounting, so hydration matches.
 */
export function useMounted() {
  const mounted = ref(false)
  onMounted(() => {
    mounted.value = true
  })
  return mounted
}
