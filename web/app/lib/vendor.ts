// The vendor's web site. The desktop program's update check asks this same site for its version
// document, so both must name one address: change it here and in the update check together.
export const VENDOR_SITE = 'vardel.example'
export const VENDOR_VERSION_DOCUMENT = `https://${VENDOR_SITE}/version.json`
export const VENDOR_DOWNLOAD_PAGE = `https://${VENDOR_SITE}/download`
