// The product's own addresses.
export const PRODUCT_SITE = 'https://quarrin.app/';
export const SUPPORT_MAIL = 'support@quarrin.app';
